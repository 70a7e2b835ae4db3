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
PageHead msg.Subject
%>
<h2 id="subject"><%= H(msg.Subject) %></h2>
<table class="headers">
<tr><td>发件人</td><td id="from"><%= H(msg.From) %></td></tr>
<tr><td>收件人</td><td id="to"><%= H(msg.Recipients) %></td></tr>
<% If msg.Cc <> "" Then %><tr><td>抄送</td><td><%= H(msg.Cc) %></td></tr><% End If %>
<tr><td>日期</td><td><%= H(msg.TimeSent) %></td></tr>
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
<% If msg.HTMLText <> "" Then
     htmlUrl = "readhtml.asp?folder=" & U(folderName) & "&id=" & U(id)
     If showImages Then htmlUrl = htmlUrl & "&images=1"
%>
<% If Not showImages Then %>
<p class="notice">为保护您的隐私, 远程图片已被阻止。 <a href="read.asp?folder=<%= U(folderName) %>&amp;id=<%= U(id) %>&amp;images=1" id="show-images">显示图片</a></p>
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
