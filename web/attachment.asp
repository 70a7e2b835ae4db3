<!-- #include file="_common.inc" -->
<%
RequireLogin
Dim folder, msg, att, n, name
Set folder = CurrentUser.Folders.GetFolder(Request.QueryString("folder"))
If folder Is Nothing Then Response.End
Set msg = folder.Messages.GetMail(Request.QueryString("id"))
If msg Is Nothing Then Response.End
n = Request.QueryString("n")
If Not IsNumeric(n) Or n = "" Then Response.End
If CLng(n) < 0 Or CLng(n) >= msg.Attachments.Count Then Response.End
Set att = msg.Attachments.Item(CLng(n))
name = att.Name
If name = "" Then name = "attachment.bin"
Response.ContentType = "application/octet-stream"
Response.AddHeader "Content-Disposition", "attachment; filename*=UTF-8''" & Replace(Server.URLEncode(name), "+", "%20")
Response.Clear
att.GetData
Response.End
%>
