<!-- #include file="_common.inc" -->
<%
RequireLogin
Dim folderName, folder, msg, id, atts, i, showImages, htmlUrl
folderName = Request.QueryString("folder")
id = Request.QueryString("id")
Set folder = CurrentUser.Folders.GetFolder(folderName)
If folder Is Nothing Then Response.Redirect "mailbox.asp?folder=Inbox"
folderName = folder.Name
Set msg = folder.Messages.GetMail(id)
If msg Is Nothing Then Response.Redirect "mailbox.asp?folder=" & U(folderName)
If msg.Unread Then msg.Unread = False
showImages = (Request.QueryString("images") = "1")
' Plain text first when the message has both forms; HTML on request.
Dim view, baseUrl
view = Request.QueryString("view")
If view <> "html" And view <> "text" Then
  view = "text"
  If msg.Text = "" And msg.HTMLText <> "" Then view = "html"
End If
If msg.HTMLText = "" Then view = "text"
baseUrl = "read.asp?folder=" & U(folderName) & "&id=" & U(id)
PageHead msg.Subject
%>
<h2 id="subject"><%= H(msg.Subject) %></h2>
<table class="headers">
<tr><td>发件人</td><td id="from"><%= H(msg.From) %></td></tr>
<tr><td>收件人</td><td id="to"><%= H(msg.Recipients) %></td></tr>
<% If msg.Cc <> "" Then %><tr><td>抄送</td><td><%= H(msg.Cc) %></td></tr><% End If %>
<tr><td>日期</td><td><% If CDbl(msg.TimeSent) > 0 Then Response.Write H(msg.TimeSent) Else Response.Write H(msg.TimeReceived) %></td></tr>
</table>
<p>
  <a href="compose.asp?reply=<%= U(id) %>&amp;folder=<%= U(folderName) %>" id="reply">回复</a>
  <a href="compose.asp?forward=<%= U(id) %>&amp;folder=<%= U(folderName) %>" id="forward">转发</a>
  <a href="mailbox.asp?folder=<%= U(folderName) %>">返回</a>
</p>
<form method="post" action="action.asp">
  <%= CsrfField() %>
  <input type="hidden" name="folder" value="<%= H(folderName) %>">
  <input type="hidden" name="id" value="<%= H(id) %>">
  <button type="submit" name="op" value="delete" id="delete-one">删除</button>
</form>
<% If msg.HTMLText <> "" And msg.Text <> "" Then %>
<p class="views"><% If view = "html" Then %><a href="<%= H(baseUrl & "&view=text") %>" id="view-text">纯文本</a><% Else %><a href="<%= H(baseUrl & "&view=html") %>" id="view-html">HTML 格式</a><% End If %></p>
<% End If %>
<% If view = "html" Then
     htmlUrl = "readhtml.asp?folder=" & U(folderName) & "&id=" & U(id)
     If showImages Then htmlUrl = htmlUrl & "&images=1"
%>
<% If Not showImages Then %>
<p class="notice">为保护您的隐私, 远程图片已被阻止。 <a href="<%= H(baseUrl & "&view=html&images=1") %>" id="show-images">显示图片</a></p>
<% End If %>
<iframe class="html" sandbox="" src="<%= H(htmlUrl) %>" id="html-body" title="邮件内容"></iframe>
<% Else %>
<pre class="body" id="text-body"><%= H(msg.Text) %></pre>
<% End If %>
<%
Set atts = msg.Attachments
If atts.Count > 0 Then
%>
<h3>附件</h3>
<ul id="attachments">
<% For i = 0 To atts.Count - 1 %>
  <li><a href="attachment.asp?folder=<%= U(folderName) %>&amp;id=<%= U(id) %>&amp;n=<%= i %>"><%= H(atts.Item(i).Name) %></a></li>
<% Next %>
</ul>
<% End If %>
<% PageFoot %>
